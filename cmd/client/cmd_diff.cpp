// diff: the uncommitted changes of a file in a git repository on the agent.
#include <unistd.h>

#include "cli.h"
#include "diffrender.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

namespace {

int cmdDiff(Store& store, Globals& g, const std::vector<std::string>& a) {
  return withSession(store, g, a, "diff", {{"--json", false}}, 2, 2,
                     [&](const parsed& p, Session& s, int& status) {
                       auto repo = absoluteRemote(s, p.pos[0], &status);
                       if (!repo) return status;
                       auto m = call(s, tp::kGitDiff,
                                     "{\"repo_path\":" + jsonStr(*repo) +
                                         ",\"file_path\":" + jsonStr(p.pos[1]) + "}",
                                     *repo + " " + p.pos[1], &status);
                       if (!m) return status;
                       if (p.opts.contains("--json")) return printJSON(*m);
                       auto text = RenderDiff(m->Payload ? *m->Payload : jsoncodec::Value(),
                                              ::isatty(STDOUT_FILENO) == 1);
                       if (!text) return Fail(Explain(text.error(), &s.target()));
                       writeOut(*text);
                       return 0;
                     });
}

const Command kCommands[] = {
    {"diff",
     "diff [--json] REPO FILE\n    show the uncommitted changes of a file in a git repository",
     cmdDiff},
};

}  // namespace

std::span<const Command> DiffCommands() { return kCommands; }

}  // namespace client
