// SPDX-License-Identifier: MIT
// --kvnopub: the key's version, copied into the record as it is given.
#ifndef ENCRYPT_PASS_CLI_KVNOPUB_H
#define ENCRYPT_PASS_CLI_KVNOPUB_H

#include <string>

namespace encrypt_pass_cli {

// What keeps |value| from being the record's kvnopub ("is not JSON", ...),
// or "" where it is one: exactly one JSON number or string, from its first
// byte to its last, so that the record it is copied into is one line of
// JSON with four members for any JSON parser.
std::string kvnopub_problem(const std::string &value);

}  // namespace encrypt_pass_cli

#endif
