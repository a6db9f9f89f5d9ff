#include "portal/abandonable_call.hpp"

#include <atomic>
#include <list>
#include <system_error>
#include <thread>

namespace portal {

namespace {

// Owns every helper thread. Finished ones are joined whenever a new one is
// made; the destructor, at exit, joins the rest.
class HelperRegistry {
public:
	~HelperRegistry()
	{
		std::list<Helper> all;
		{
			std::lock_guard lock(mutex);
			all.swap(helpers);
		}
		for (Helper &helper : all)
			helper.thread.join();
	}

	bool spawn(std::function<void()> body)
	{
		auto done = std::make_shared<std::atomic<bool>>(false);
		std::list<Helper> finished;
		std::lock_guard lock(mutex);
		for (auto it = helpers.begin(); it != helpers.end();) {
			auto next = std::next(it);
			if (it->done->load())
				finished.splice(finished.end(), helpers, it);
			it = next;
		}
		try {
			helpers.push_back({std::thread([body = std::move(body), done] {
						   body();
						   done->store(true);
					   }),
					   done});
		} catch (const std::system_error &) {
			reap(finished);
			return false;
		}
		reap(finished);
		return true;
	}

	size_t running()
	{
		std::lock_guard lock(mutex);
		size_t n = 0;
		for (const Helper &helper : helpers)
			n += helper.done->load() ? 0 : 1;
		return n;
	}

private:
	struct Helper {
		std::thread thread;
		std::shared_ptr<std::atomic<bool>> done;
	};

	// A finished helper has only its return left to run.
	static void reap(std::list<Helper> &finished)
	{
		for (Helper &helper : finished)
			helper.thread.join();
	}

	std::mutex mutex;
	std::list<Helper> helpers;
};

HelperRegistry &registry()
{
	static HelperRegistry instance;
	return instance;
}

} // namespace

bool AbandonableCall::spawn(std::function<void()> body)
{
	return registry().spawn(std::move(body));
}

size_t AbandonableCall::callsInProgress()
{
	return registry().running();
}

} // namespace portal
