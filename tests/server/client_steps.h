#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/command.h"

namespace sondaline::test {

// Steps both test servers take with their clients, the in-memory HarnessClient and the
// live ChatClient alike; each reports a test failure and returns false when it fails.

// Runs the handshake (`target`: nothing for the in-memory wire, the server's address for
// a live one).
template <typename TestClient, typename... Target>
bool connectClient(TestClient& client, const Target&... target) {
  const auto connected = client.connect(target...);
  if (!connected.ok) ADD_FAILURE() << "connect: " << connected.reason;
  return connected.ok;
}

// Sends "clientinit" and expects the welcome under exactly `name`.
template <typename TestClient>
bool signInAs(TestClient& client, const std::string& name) {
  Command init("clientinit");
  init.set("name", name);
  const std::optional<Command> welcome = client.signIn(init);
  if (!welcome || welcome->name() != "welcome" || welcome->getString("name") != name) {
    ADD_FAILURE() << "sign-in of " << name << ": " << (welcome ? welcome->toText() : "no answer");
    return false;
  }
  return true;
}

}  // namespace sondaline::test
