// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The simulator process's side: attaches the devices, says where usbmuxd
// listens, then answers the soak's requests one at a time until the soak
// closes its end (or goes), and returns; the simulator's threads are joined
// by the destructor.

#include "in_process_simulator.hpp"
#include "rpc_channel.hpp"

#include <optional>

namespace soak {

class SimulatorServer {
public:
	SimulatorServer(RpcChannel channel, const std::vector<devicesim::DeviceConfig> &devices);

	// 0 when the soak closed its end; 1 after a request that could not be read or a reply that could not go out.
	int run();

private:
	// The reply, or empty for a request that could not be read.
	std::optional<std::vector<uint8_t>> handle(const std::vector<uint8_t> &request);

	RpcChannel channel;
	InProcessSimulator sim;
};

} // namespace soak
