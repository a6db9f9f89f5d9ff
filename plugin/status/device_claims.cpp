// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/device_claims.hpp"

#include <utility>

namespace status {

DeviceClaims &DeviceClaims::module()
{
	static DeviceClaims instance;
	return instance;
}

void DeviceClaims::claim(const void *owner, const std::optional<std::string> &udid, std::function<std::string()> name)
{
	std::lock_guard lock(mutex);
	if (!udid || udid->empty()) {
		claims.erase(owner);
		return;
	}
	claims[owner] = Claim{*udid, std::move(name)};
}

void DeviceClaims::release(const void *owner)
{
	std::lock_guard lock(mutex);
	claims.erase(owner);
}

std::optional<std::string> DeviceClaims::otherClaimant(const std::string &udid, const void *owner) const
{
	std::lock_guard lock(mutex);
	for (const auto &[who, claim] : claims) {
		if (who != owner && claim.udid == udid)
			return claim.name ? claim.name() : std::string();
	}
	return std::nullopt;
}

} // namespace status
