// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The simulated devices of a soak run. Each one streams the test picture with
// a mark of its own (so a program picture tells whose it is) and a tone of its
// own pitch (so the program sound does too).

#include "devicesim/simulator.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

struct SoakDevice {
	std::string udid;
	std::string name;
	double toneHz;
	uint32_t mark; // the picture's mark (devicesim::StreamConfig::pictureMark)
};

class DeviceSet {
public:
	static constexpr int kMaxDevices = 6;
	static constexpr int kWidth = 640; // the streams' picture size, also the program's
	static constexpr int kHeight = 360;
	static constexpr int kFps = 30;

	explicit DeviceSet(int count);

	int size() const { return static_cast<int>(devices.size()); }
	const SoakDevice &operator[](int i) const { return devices[static_cast<size_t>(i)]; }
	std::string label(int i) const; // "dev-1" ...
	// The device whose mark a picture carries; empty for any other value.
	std::optional<int> byMark(uint32_t mark) const;
	devicesim::DeviceConfig config(int i) const;

private:
	std::vector<SoakDevice> devices;
};

} // namespace soak
