/*
 * Defines the six permissions in bit order, each with its setting name, whether users hold it by
 * default, and the text describing it.
 */
#include "storage/permission_table.h"

namespace sondaline {

const std::array<PermissionInfo, 6> permissionTable = {{
    {PermSpeak, "speak", true, "Transmit voice"},
    {PermChat, "chat", true, "Post in channel and server chat"},
    {PermPrivateChat, "privatechat", true, "Send private messages"},
    {PermCreateChannel, "createchannel", true, "Create channels"},
    {PermDeleteChannel, "deletechannel", false, "Delete channels"},
    {PermRenameChannel, "renamechannel", false, "Rename channels"},
}};

}  // namespace sondaline
