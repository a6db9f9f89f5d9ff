// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "plugin_host.hpp"

#include <gtest/gtest.h>

namespace plugintest {

// The shared fixture: the simulator that the real device libraries are
// pointed at, and the OBS test host with the built module loaded. Each test
// runs in a process of its own (libobs is a process singleton).
class ModuleTest : public ::testing::Test, public PluginHost {
protected:
	void SetUp() override;
	// Stops the host; on a failure, prints what the test wrote to standard output.
	void TearDown() override;
};

} // namespace plugintest
