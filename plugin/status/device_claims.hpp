// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace status {

// Which camera sources of the module select which device while they may
// connect it, so that a source whose device another source also takes can
// say so: a companion app that serves one stream at a time drops one
// source's stream for the other's, and neither is the device's fault.
//
// Threads: any; each call takes a short lock, held while a claimant's name
// is read (the name function must not wait, nor call in here).
class DeviceClaims {
public:
	// The one that the module's camera sources share.
	static DeviceClaims &module();

	DeviceClaims() = default;
	DeviceClaims(const DeviceClaims &) = delete;
	DeviceClaims &operator=(const DeviceClaims &) = delete;

	// owner takes the device udid (nothing: none); name tells what the
	// user calls the owner, when another owner asks.
	void claim(const void *owner, const std::optional<std::string> &udid, std::function<std::string()> name);
	void release(const void *owner);
	// The name of another owner that takes udid, if one does (the first
	// such, in no particular order).
	std::optional<std::string> otherClaimant(const std::string &udid, const void *owner) const;

private:
	struct Claim {
		std::string udid;
		std::function<std::string()> name;
	};

	mutable std::mutex mutex;
	std::map<const void *, Claim> claims;
};

} // namespace status
