// SPDX-License-Identifier: GPL-2.0-or-later
#include "threads/thread_name.hpp"

#include <pthread.h>

namespace threads {

void nameCurrentThread(std::string_view name)
{
	const std::string cut(name.substr(0, kMaxThreadName));
	pthread_setname_np(pthread_self(), cut.c_str());
}

std::string currentThreadName()
{
	char name[kMaxThreadName + 1] = {};
	if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
		return {};
	return name;
}

} // namespace threads
