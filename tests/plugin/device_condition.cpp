// SPDX-License-Identifier: GPL-2.0-or-later
#include "device_condition.hpp"

#include "plugin_setup.hpp"

#include <string>

namespace plugintest {

namespace {

void bothDevices(const std::function<void(const std::string &)> &fn)
{
	fn(kUdidA);
	fn(kUdidB);
}

} // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeviceCondition for a parameter to print as its name.
void PrintTo(const DeviceCondition &c, std::ostream *os)
{
	*os << c.name;
}

const std::vector<DeviceCondition> &deviceConditions()
{
	// Built on the first call and kept until the program exits, so the returned reference stays
	// valid.
	static const std::vector<DeviceCondition> conditions = {
		{"Streaming", "streaming", false,
		 [](devicesim::Simulator &, bool) {
		 }},
		{"PortRefused", "port refused", false,
		 [](devicesim::Simulator &sim, bool on) {
			 bothDevices([&](const std::string &u) { sim.setPortRefused(u, devicesim::kAppPort, on); });
		 }},
		{"StreamStalled", "stream stalled", true,
		 [](devicesim::Simulator &sim, bool on) {
			 bothDevices([&](const std::string &u) { sim.setStalled(u, on); });
		 }},
		{"LockdownNeverAnswers", "lockdown never answers", false,
		 [](devicesim::Simulator &sim, bool on) {
			 bothDevices([&](const std::string &u) {
				 // Ending the fault sets Name, whatever reply was set before it.
				 sim.setNameReply(u, on ? devicesim::NameReply::NoReply : devicesim::NameReply::Name);
			 });
		 }},
		{"NameRequestFails", "name request fails", false,
		 [](devicesim::Simulator &sim, bool on) {
			 bothDevices([&](const std::string &u) {
				 sim.setNameReply(u, on ? devicesim::NameReply::Error : devicesim::NameReply::Name);
			 });
		 }},
		{"UsbmuxdDown", "usbmuxd down", false,
		 [](devicesim::Simulator &sim, bool on) { sim.setUsbmuxdAvailable(!on); }, true},
		{"UsbmuxdNeverAnswers", "usbmuxd never answers", false,
		 [](devicesim::Simulator &sim, bool on) {
			 // One switch covers both devices. hidesDevices keeps its default of false here, so
			 // NeverWaits times the picture from the end of the fault, not from a new listing.
			 sim.setUsbmuxdHung(on);
		 }},
	};
	return conditions;
}

} // namespace plugintest
