// kiv hub, in a build without the hub (no NATS client for this platform):
// every form of the command says so.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace kiv::cli {

Command add_hub_command(CLI::App& app) {
  auto* hub = app.add_subcommand("hub", "Join a NATS JetStream hub (not in this build)");
  hub->allow_extras();
  hub->footer(help_footer("This build of kiv has no hub: it was built without NATS's C client.", "",
                          "1 always (no hub in this build)."));
  return {hub, "usage: kiv hub (join|leave|status|run|agents) ...", [] {
            write_out(stderr, "kiv: this build of kiv has no hub (it was built without NATS's C client); "
                              "nothing was done\n");
            return kExitFailure;
          }};
}

}  // namespace kiv::cli
