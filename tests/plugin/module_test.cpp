// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_test.hpp"

#include <cstdlib>
#include <iostream>

namespace plugintest {

void ModuleTest::SetUp()
{
	ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	ASSERT_TRUE(startHost());
	ASSERT_TRUE(loadModule());
}

void ModuleTest::TearDown()
{
	host.reset();
	// GoogleTest's own messages went to the captured standard output too.
	if (HasFailure())
		std::cerr << "--- standard output of the test ---\n" << out.text();
}

} // namespace plugintest
