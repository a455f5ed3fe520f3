#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ferntide::testing {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child starts as the viewer would start it: with the default SIGPIPE handling that this
    // test process turned off for itself.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(pin[0], 0);
    ::dup2(pout[1], 1);
    ::dup2(perr[1], 2);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  ::fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

void fill_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
}

bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;  // end of stream
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const EnvChanges& env, std::chrono::milliseconds timeout) {
  ::signal(SIGPIPE, SIG_IGN);
  int in, out, err;
  pid_t pid = spawn(argv, env, in, out, err);
  ::fcntl(in, F_SETFL, O_NONBLOCK);
  ProcessResult result;
  size_t written = 0;
  if (input.empty()) {
    ::close(in);
    in = -1;
  }
  bool out_open = true, err_open = true;
  const auto deadline = Clock::now() + timeout;
  while (out_open || err_open) {
    if (Clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out, POLLIN, 0};
    if (err_open) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    ::poll(fds, n, 100);
    if (out_open) out_open = drain(out, result.out);
    if (err_open) err_open = drain(err, result.err);
    if (in >= 0) {
      ssize_t w = ::write(in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in);
        in = -1;
      }
    }
  }
  if (in >= 0) ::close(in);
  ::close(out);
  ::close(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fill_status(result, status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env) {
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(argv, env, in_, out_, errfd_);
}

ChildProcess::~ChildProcess() {
  if (!result_) stop(SIGKILL);
}

void ChildProcess::write(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(in_, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(w);
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  out_eof_ = true;
}

void ChildProcess::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (!out_eof_) fds[n++] = {out_, POLLIN, 0};
  if (errfd_ >= 0) fds[n++] = {errfd_, POLLIN, 0};
  if (n == 0) return;
  ::poll(fds, n, timeout_ms);
  if (!out_eof_) out_eof_ = !drain(out_, out_buffer_);
  if (errfd_ >= 0 && !drain(errfd_, err_)) {
    ::close(errfd_);
    errfd_ = -1;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_eof_ || Clock::now() > deadline) return std::nullopt;
    pump(50);
  }
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  const auto deadline = Clock::now() + timeout;
  ProcessResult r;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      fill_status(r, status);
      break;
    }
    if (Clock::now() > deadline) {
      r.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      fill_status(r, status);
      break;
    }
    pump(20);
  }
  pump(0);
  close_stdin();
  if (out_ >= 0) ::close(out_);
  if (errfd_ >= 0) ::close(errfd_);
  out_ = errfd_ = -1;
  r.out = out_buffer_;
  r.err = err_;
  result_ = r;
  return r;
}

ProcessResult ChildProcess::stop(int sig, std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  ::kill(pid_, sig);
  return wait(timeout);
}

}  // namespace ferntide::testing
