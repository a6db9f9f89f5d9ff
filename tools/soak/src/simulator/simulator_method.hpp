// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The requests the soak sends its simulator process. A request's body is the
// method, then its arguments in the order listed (str: u32 size then the
// bytes; bool: u8); a reply's body is u8 1 (done) or 0 (a request the server
// could not read), then the result, if any. The first message of all comes
// from the server once the devices are attached: u8 1 and the usbmuxd
// address (str), or u8 0 and what went wrong (str).

#include <cstdint>

namespace soak {

enum class SimulatorMethod : uint8_t {
	Detach = 1,          // udid
	Reattach,            // udid
	CloseStreams,        // udid, midPacket
	SetStalled,          // udid, stalled, catchUp
	SetDrip,             // udid, drip
	SendGarbage,         // udid, bytes (u64)
	SendHugeHeader,      // udid
	SendRaw,             // udid, bytes (u32 size then the bytes, to the end of the body)
	SetPortRefused,      // udid, port (u32), refused
	SetNameReply,        // udid, reply (u8: devicesim::NameReply)
	SetUsbmuxdAvailable, // available
	OpenSessions,        // udid -> count (u64)
	ToneFrame,           // udid -> ADTS frame (u32 size then the bytes)
	HeapInUse,           // -> glibc's heap in use, KB (u64)
};

} // namespace soak
