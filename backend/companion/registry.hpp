// The paired-device registry's own steps, shared by the staff's device
// administration and the manager phones (not a public header). Every one
// runs under STATE_IO_LOCK.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/devices/tokens/tokens.hpp"

namespace companion::registry {

// Removes a device from the registry and from every binding and camera; the
// caller has already written any revocation and saves the state, then the
// installation.
std::optional<nlohmann::ordered_json> unbind_device(const std::string& raw_id);
// A new token for the device, then the revocation of its old token and of
// the token of the device it displaces (a list that cannot be written
// refuses the request with nothing changed), then both leave the registry
// and every binding.
device_tokens::IssuedToken issue_and_unbind(const std::string& device_id, const std::string& role,
                                            const std::string& subject, const std::string& displaced);
// Binds the person of the role (competitor, judge, camera) to the device.
void bind_person(const std::string& role, const std::string& subject, const std::string& device_id,
                 const std::string& display_name);
// The device now bound to a person, "" when none.
std::string bound_device(const std::string& role, const std::string& subject);
// After the state is saved: the venue's installation file follows (a failure is only logged).
void save_installation();

}  // namespace companion::registry
