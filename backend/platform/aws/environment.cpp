/*
 * Backs Environment with the real process: variables through getenv, the home folder from HOME or
 * the password entry, the system clock, one curl transport per CA bundle under a mutex, and
 * /bin/sh for credential processes whose output is read under the context's control.
 * SystemEnvironment hands out one instance per process, so every caller shares its transports.
 */
#include "backend/platform/aws/environment.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/platform/os.h"

namespace vex::aws {
namespace {

class SystemEnv final : public Environment {
public:
  std::optional<std::string> Get(std::string_view name) override {
    const char *v = std::getenv(std::string(name).c_str());
    if (v == nullptr) {
      return std::nullopt;
    }
    return std::string(v);
  }

  std::string Home() override {
    // An empty HOME counts as unset and falls back to the real user's password entry.
    if (const char *h = std::getenv("HOME"); h != nullptr && *h != '\0') {
      return h;
    }
    if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      return pw->pw_dir;
    }
    return {};
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<HttpTransport> Transport(const std::string &caBundle) override {
    std::lock_guard lock(mu_); // guards the transports kept per bundle
    // An empty bundle maps to the shared system-trust transport; each other path gets its own map
    // entry, filled on first use and reused after.
    auto &t = caBundle.empty() ? system_ : bundled_[caBundle];
    if (!t) {
      t = NewCurlTransport({caBundle});
    }
    return t;
  }

  Result<std::string> RunProcess(const ContextPtr &ctx, const std::string &command) override {
    int fds[2];
    if (!os::Pipe(fds, false)) {
      return Error("credential process: could not make a pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return Error("credential process: could not start it");
    }
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the child's side is
    // closed.
    close(fds[1]);
    std::string out;
    bool killed = false;
    for (;;) {
      if (ctx->Done()) {
        kill(pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      // A 100 ms bound on each poll lets a cancelled context be noticed soon, even while the child
      // writes nothing.
      const int r = poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) {
        break;
      }
      if (r > 0) {
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // Past 1 MiB the child is killed; the result then reports oversize unless the context
        // ended meanwhile.
        if (out.size() > (1u << 20)) {
          kill(pid, SIGKILL);
          killed = true;
          break;
        }
      }
    }
    close(fds[0]);
    int status = 0;
    // The child is always reaped, also after SIGKILL; EINTR just retries.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
      if (auto err = ctx->Err()) {
        return *err;
      }
      return Error("credential process: its output is too large");
    }
    // A death by signal reports status -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Error("credential process: the command failed with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return out;
  }

private:
  std::mutex mu_;
  std::shared_ptr<HttpTransport> system_;
  std::map<std::string, std::shared_ptr<HttpTransport>> bundled_;
};

} // namespace

std::shared_ptr<Environment> SystemEnvironment() {
  static const auto env = std::make_shared<SystemEnv>();
  return env;
}

} // namespace vex::aws
