// vexmarin-host: plays the host against a sidecar binary, for debugging and
// demos. Every request (from the arguments, else one per line of standard
// input) gets the session token added; every answer is printed as one JSON
// line. Ends when each line sent has its last answer, or output ends.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/os.h"
#include "tools/host_client.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: vexmarin-host [--sidecar PATH] [--raw] [--upper-token] [--timeout-ms N]\n"
               "                     [REQUEST_JSON ...]\n"
               "  Without REQUEST_JSON, requests are read from standard input, one per line.\n"
               "  --raw          send each line unchanged (no token added, no JSON check)\n"
               "  --upper-token  send the handshake token in upper-case hexadecimal\n"
               "  --timeout-ms   how long to wait for the next answer (default 30000)\n");
}

// The sidecar of the same build tree, else the one on PATH.
std::string DefaultSidecar() {
  std::string dir = vex::os::ExecutablePath();
  if (!dir.empty()) {
    // Cuts the file name, so /b/tools/vexmarin-host yields the candidate
    // /b/tools/../backend/vexmarin-sidecar.
    dir.erase(dir.find_last_of('/'));
    const std::string candidate = dir + "/../backend/vexmarin-sidecar";
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "vexmarin-sidecar";
}

// Last when there is no "chunk" field, or chunk equals totalChunks: chunk 3 of totalChunks 3 is
// last, chunk 2 is not. Anything that is not an object also counts as last.
bool IsLastAnswer(const nlohmann::json &a) {
  if (!a.is_object() || !a.contains("chunk"))
    return true;
  return a.value("chunk", 0) == a.value("totalChunks", 0);
}

} // namespace

int main(int argc, char **argv) {
  std::string sidecar = DefaultSidecar();
  bool raw = false;
  vex::host::HandshakeOptions hs;
  long timeoutMs = 30000;
  std::vector<std::string> requests;
  // Options may be mixed with requests; any other argument, including a flag whose value is
  // missing at the end, is taken as a request.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sidecar" && i + 1 < argc) {
      sidecar = argv[++i];
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--upper-token") {
      hs.upperCaseToken = true;
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      timeoutMs = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      requests.push_back(a);
    }
  }

  auto started = vex::host::HostClient::Start(sidecar);
  if (!started.ok()) {
    std::fprintf(stderr, "vexmarin-host: %s\n", started.error().message().c_str());
    return 1;
  }
  auto &client = **started;
  // On failure stdin is closed so the child can end, it is reaped for up to 5 s, and its standard
  // error is printed after the message.
  if (auto st = client.Handshake(hs); !st.ok()) {
    client.CloseStdin();
    (void)client.Wait(std::chrono::seconds(5));
    std::fprintf(stderr, "vexmarin-host: %s\n%s", st.error().message().c_str(),
                 client.StderrText().c_str());
    return 1;
  }

  std::mutex mu; // guards sent, answered, done
  std::condition_variable cv;
  std::size_t sent = 0, answered = 0;
  bool outputDone = false;

  // Prints each answer as it arrives and counts only last parts, so a chunked answer counts once;
  // any read failure, a timeout included, ends the loop and sets outputDone so main never waits
  // forever.
  std::thread reader([&] {
    for (;;) {
      auto line = client.ReadLine(std::chrono::milliseconds(timeoutMs));
      if (!line.ok())
        break;
      auto answer = vex::host::DecodeAnswerLine(*line);
      if (!answer.ok()) {
        std::fprintf(stderr, "vexmarin-host: %s: %s\n", answer.error().message().c_str(),
                     line->c_str());
        // An undecodable line is reported and skipped without being counted.
        continue;
      }
      std::printf("%s\n", vex::host::AnswerToText(*answer).c_str());
      std::fflush(stdout);
      if (IsLastAnswer(*answer)) {
        std::lock_guard<std::mutex> lock(mu);
        ++answered;
        cv.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    outputDone = true;
    cv.notify_all();
  });

  // sent counts only requests written successfully, so a rejected line is never waited for.
  auto sendOne = [&](const std::string &text) {
    vex::Status st;
    if (raw) {
      st = client.SendRaw(text + "\n");
    } else {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_discarded()) {
        std::fprintf(stderr, "vexmarin-host: not JSON (use --raw to send it anyway): %s\n",
                     text.c_str());
        return;
      }
      st = client.Send(std::move(j));
    }
    if (!st.ok()) {
      std::fprintf(stderr, "vexmarin-host: %s\n", st.error().message().c_str());
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    ++sent;
  };
  if (!requests.empty()) {
    for (const auto &r : requests)
      sendOne(r);
  } else {
    std::string line;
    while (std::getline(std::cin, line))
      sendOne(line);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Proceeds once every sent request has its last answer or output has ended; extra answers do
    // no harm because of >=.
    cv.wait(lock, [&] { return outputDone || answered >= sent; });
  }

  // Closing stdin lets the child end, and Wait kills it after 10 s. The reader is joined
  // afterwards, since ReadLine then sees end of output.
  client.CloseStdin();
  auto status = client.Wait(std::chrono::seconds(10));
  reader.join();
  std::fputs(client.StderrText().c_str(), stderr);
  if (!status.ok()) {
    std::fprintf(stderr, "vexmarin-host: %s\n", status.error().message().c_str());
    return 1;
  }
  // The tool exits with the child's status, 128 plus the signal when a signal ended it.
  return *status;
}
