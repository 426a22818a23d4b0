#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "protocol/command.h"
#include "tools/chat_view.h"

namespace sondaline::test {

using Fields = std::initializer_list<std::pair<const char*, std::string>>;

// A command with one group per field list, as the server builds them.
inline Command commandOf(const char* name, std::initializer_list<Fields> groups) {
  Command command(name);
  bool first = true;
  for (const Fields& fields : groups) {
    if (!first) command.addGroup();
    first = false;
    for (const auto& [key, value] : fields) command.set(key, value);
  }
  return command;
}

// A view signed in as Ann (clid 1, admin) in Lobby (cid 1), with Bob (clid 2) in
// Lobby and "Quiet Room" (cid 2), which holds Carol (clid 3), away.
inline ChatView signedInView() {
  ChatView view;
  (void)view.apply(commandOf("welcome", {{{"clid", "1"},
                                          {"name", "Ann"},
                                          {"uid", "uidA"},
                                          {"server", "Test Server"},
                                          {"motd", "be nice"},
                                          {"admin", "1"},
                                          {"cid", "1"}}}));
  (void)view.apply(commandOf(
      "channellist", {{{"cid", "1"}, {"name", "Lobby"}, {"topic", "hi"}, {"users", "2"}},
                      {{"cid", "2"}, {"name", "Quiet Room"}, {"locked", "1"}, {"users", "1"}}}));
  (void)view.apply(
      commandOf("userlist", {{{"clid", "1"}, {"name", "Ann"}, {"cid", "1"}, {"admin", "1"}},
                             {{"clid", "2"}, {"name", "Bob"}, {"cid", "1"}},
                             {{"clid", "3"}, {"name", "Carol"}, {"cid", "2"}, {"away", "1"}}}));
  return view;
}

}  // namespace sondaline::test
