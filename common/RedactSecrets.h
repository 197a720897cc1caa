#pragma once

#include <string>
#include <string_view>

// A copy of `text` fit for a log line: the secrets URLs carry are replaced by
// "***". That is the user information of every "scheme://user:password@host"
// (giving "scheme://***@host"), and the value of every query parameter whose
// name holds "key", "token", "pass", "sig" or "auth" in any case
// ("?token=abc&x=1" gives "?token=***&x=1"). Everything else is kept as it is.
// Pure; any thread may call it.
std::string RedactSecrets(std::string_view text);
