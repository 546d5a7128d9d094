#pragma once
// Runs a piece of a test in a child process, optionally as another user, and hands back the text
// it reports. Root ignores some of the kernel's checks (a terminal's exclusive-open flag, file
// modes), so tests of them run the interesting part as an unprivileged user too.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivane_test {

// The uid of the unprivileged account ("nobody"), when this process may switch to it (it runs as
// root); otherwise nothing.
std::optional<uid_t> unprivileged_uid();

// The users a permission-sensitive test runs as: this process's own, and the unprivileged account
// when it can switch to it.
std::vector<std::optional<uid_t>> test_users();

// Forks; the child drops to `uid` (when given), runs `body` and sends what it returns back; a body
// that throws reports "threw: <what>". Returns the report, or "child died" when there was none.
std::string in_child(std::optional<uid_t> uid, const std::function<std::string()>& body);

}  // namespace brivane_test
