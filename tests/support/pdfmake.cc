/*
 * Assembles small PDF files in memory and runs external programs with their output captured.
 * Objects become text as they are added, and the final pass joins them while noting the byte
 * offsets that the cross-reference table needs. The process runner reads a pipe under a deadline,
 * and both the tool lookup and the text extraction are built on it.
 */
#include "support/pdfmake.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace th::test {

std::string deflateBytes(std::string_view data) {
  // compressBound gives the worst-case size. n goes in as the capacity and comes back as the
  // length used, hence the resize.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  if (compress2((Bytef*)out.data(), &n, (const Bytef*)data.data(), data.size(), 9) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(n);
  return out;
}

PdfMaker& PdfMaker::obj(int n, std::string_view value) {
  objs_.emplace_back(n, std::to_string(n) + " 0 obj\n" + std::string(value) + "\nendobj\n");
  return *this;
}

// Length is taken after the hook has run, since the hook may change the size.
PdfMaker& PdfMaker::stream(int n, std::string_view dict, std::string_view data) {
  std::string d = streamHook ? streamHook(n, data) : std::string(data);
  objs_.emplace_back(n, std::to_string(n) + " 0 obj\n<< " + std::string(dict) + " /Length " +
                            std::to_string(d.size()) + " >>\nstream\n" + d + "\nendstream\nendobj\n");
  return *this;
}

std::string PdfMaker::str(std::string_view trailer, bool xref) const {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::pair<int, size_t>> at;
  int maxNum = 0;
  for (auto& [n, text] : objs_) {
    // The offset is noted before the text is appended, so it points at the object's number. The
    // header takes 15 bytes, so the first object sits at 15.
    at.emplace_back(n, out.size());
    maxNum = std::max(maxNum, n);
    out += text;
  }
  size_t xrefAt = out.size();
  if (xref) {
    std::vector<size_t> off(maxNum + 1, 0);
    // When a number was added twice, the table points at the later object.
    for (auto& [n, o] : at) off[n] = o;
    out += "xref\n0 " + std::to_string(maxNum + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (int i = 1; i <= maxNum; i++) {
      // Readers find entries by position, so each must be exactly 20 bytes, such as "0000000015
      // 00000 n " plus the newline. Offset 0 belongs to the header, so it can mark an unused
      // number as free.
      std::snprintf(line, sizeof line, "%010zu 00000 %c \n", off[i], off[i] ? 'n' : 'f');
      out += line;
    }
  }
  out += "trailer\n<< /Size " + std::to_string(maxNum + 1) + " " + std::string(trailer) + " >>\n";
  if (xref) out += "startxref\n" + std::to_string(xrefAt) + "\n";
  out += "%%EOF\n";
  return out;
}

std::string textPdf(const std::vector<std::string>& contents, bool flate) {
  PdfMaker m;
  std::string kids;
  // Page i is object 4 + 2i and its contents the next number: two pages give "4 0 R 6 0 R ".
  for (size_t i = 0; i < contents.size(); i++) kids += std::to_string(4 + 2 * i) + " 0 R ";
  m.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  m.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) +
               " /Resources << /Font << /F1 3 0 R >> >> /MediaBox [0 0 612 792] >>");
  m.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < contents.size(); i++) {
    int p = 4 + 2 * (int)i;
    m.obj(p, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(p + 1) + " 0 R >>");
    if (flate) {
      m.stream(p + 1, "/Filter /FlateDecode", deflateBytes(contents[i]));
    } else {
      m.stream(p + 1, "", contents[i]);
    }
  }
  return m.str();
}

ToolRun runTool(const std::vector<std::string>& argv, int timeoutMs) {
  ToolRun r;
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own lets the timeout kill the tool's children too.
    setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(null, 2);
    execvp(av[0], av.data());
    // A failed exec ends with 127, which the caller sees as exitCode.
    _exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool killed = false;
  char buf[65536];
  // The parent's write end is closed by now, so read returns 0 once no process holds the pipe open
  // for writing.
  for (;;) {
    // The time left is computed anew each round, so steady output cannot stretch the deadline.
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, (size_t)n);
  }
  ::close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the code is -1, but the output read so far is kept.
  r.exitCode = !killed && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool haveTool(const std::string& name) {
  // The name travels as $0, so the shell does not parse it as code.
  return runTool({"sh", "-c", "command -v \"$0\" >/dev/null", name}, 10000).exitCode == 0;
}

std::optional<std::string> popplerText(const std::string& path) {
  ToolRun r = runTool({"pdftotext", "-l", "30", "-enc", "UTF-8", path, "-"});
  if (r.exitCode != 0) return std::nullopt;
  return r.out;
}

}  // namespace th::test
