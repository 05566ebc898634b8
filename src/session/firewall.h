#pragma once
// The one inbound firewall rule that admits the support side's tunnel address.
#include <string>
#include <string_view>

#include "session/names.h"

namespace karvelo {

// The text of `permitidos` before its first "/", or all of it.
std::string firewall_remote_ip(std::string_view permitidos);

// Deletes every rule of the name, adds the new one and logs the outcome.
void open_firewall(const std::string& remote_ip);

// Deletes every rule of the name; the outcome is ignored.
void delete_firewall_rule();

}  // namespace karvelo
