#include "lib/startup.h"

#include <pthread.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "framework/app.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "lib/plugins.h"
#include "lib/shutdown.h"
#include "local/manager.h"
#include "ssh/manager.h"

namespace plovrin {

namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
  bool offline = false;
  std::optional<Result<framework::AppConfig>> result;
};

void* build_config_thread(void* job_ptr) {
  auto* job = static_cast<ConfigJob*>(job_ptr);
  job->result = framework::build_config(
      framework::embedded_blob("plovrin.json"), framework::embedded_blob("permissions.json"),
      job->offline ? std::string_view("{}") : framework::embedded_blob("backend.json"));
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack.
framework::AppConfig build_configuration(bool offline) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  ConfigJob job;
  job.offline = offline;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::cerr << "error while creating the generated configuration"
              << (job.result ? ": " + job.result->error() : std::string()) << "\n";
    std::exit(101);
  }
  return std::move(job.result->value());
}

}  // namespace

int run(int argc, char** argv) {
  auto ssh_state = ssh::create_ssh_state();
  auto local_state = local::create_local_state();

  framework::AppSpec spec;
  spec.icon_png = framework::embedded_blob("icon.png");
  spec.plugins = host_plugins();
  // --offline, for tests under automation: the page may reach no hook relay,
  // whatever runs on this machine (its policy allows only its own scheme).
  bool offline = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") spec.automation = true;
    if (std::string_view(argv[i]) == "--offline") offline = true;
  }

  std::unique_ptr<Dispatcher> dispatcher;
  spec.commands = [&](Host& host) -> CommandHandler {
    unsigned workers = std::max(16u, std::thread::hardware_concurrency() * 2);
    dispatcher = std::make_unique<Dispatcher>(command_table(),
                                              Context{host, ssh_state, local_state}, workers);
    return [d = dispatcher.get()](Call call, Reply reply) {
      return d->dispatch(std::move(call), std::move(reply));
    };
  };
  // The loop has ended: the commands still on the pool finish, then the
  // connections and sessions end (their threads joined) while the host exists.
  spec.stopped = [&] {
    if (dispatcher) dispatcher->join();
    end_sessions(*ssh_state, *local_state);
  };
  // A reload leaves nothing attached: the old page's shells, connections and
  // local sessions (a tmux client among them) end with it.
  spec.document_replaced = [ssh_state, local_state] {
    ssh::close_all(*ssh_state);
    local::close_all(*local_state);
  };
  spec.config = build_configuration(offline && spec.automation);
  int status = framework::run_app(argc, argv, std::move(spec));
  std::cout.flush();
  std::_Exit(status);
}

}  // namespace plovrin
