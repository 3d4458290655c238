// Helpers for the desktop tests: a private home with its own XDG folders, small files, PNG
// pictures, and questions about processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::desktop::test {

// A temporary folder that becomes the XDG config, data, data-dirs and runtime folders (and
// HOME) for the life of the object; the previous environment comes back afterwards.
class PrivateHome {
 public:
  PrivateHome();
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const std::string& root() const { return root_; }
  std::string config() const { return root_ + "/config"; }
  std::string data() const { return root_ + "/data"; }
  std::string systemData() const { return root_ + "/system"; }
  std::string runtime() const { return root_ + "/runtime"; }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, value ("\x01" = unset)
};

void setEnv(const std::string& name, const std::string& value);
void writeFile(const std::string& path, const std::string& text, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Waits for the file to be moved into its folder or closed after writing (a file that is there
// already counts, so writers should move the finished file into place); false when the limit,
// a bound that only catches a hang, passes first.
bool waitForFile(const std::string& path,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
// A shell script that writes each of its arguments on a line of its own to the output file.
std::string argsRecorder(const std::string& dir, const std::string& name, const std::string& out);

// Writes an RGBA picture as a PNG file.
void writePng(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);
// Decodes a "data:image/png;base64," address into RGBA pixels; false when it is no such address.
bool decodeDataUrl(const std::string& url, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgba);

// A process that exists and has not ended (a zombie has ended).
bool processAlive(int pid);
// Parent of the process, or -1.
int parentOf(int pid);

}  // namespace tw::desktop::test
