#include "storage/permission_table.h"

namespace sondaline {

const std::array<PermissionInfo, 6> permissionTable = {{
    {0, "speak", true, "Transmit voice"},
    {1, "chat", true, "Post in channel and server chat"},
    {2, "privatechat", true, "Send private messages"},
    {3, "createchannel", true, "Create channels"},
    {4, "deletechannel", false, "Delete channels"},
    {5, "renamechannel", false, "Rename channels"},
}};

}  // namespace sondaline
