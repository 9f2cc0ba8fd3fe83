// The arguments after the subcommand's name: options are taken out by name
// (--name, --name VALUE or --name=VALUE), then what is left are the
// positional arguments. "--" ends the options; "-" alone and negative
// numbers are positional.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sessionlink::cli {

class CommandLine {
  public:
    explicit CommandLine(std::vector<std::string> args);
    // Takes --name out; true when it was there.
    bool Flag(const char* name);
    // Takes an option spelled exactly so out ("-h"); true when it was there.
    bool Spelled(const std::string& option);
    // Takes --name VALUE out; false when absent (value untouched).
    bool Value(const char* name, std::string& value);
    // Takes --name N out and checks it lies in [min, max]; false when absent
    // or malformed (then Error() says why).
    bool Integer(const char* name, int64_t min, int64_t max, int64_t& value);
    // What is left, in order; an unknown option is an error.
    std::vector<std::string> Positionals();
    bool HasError() const { return !error.empty(); }
    const std::string& Error() const { return error; }

  private:
    std::vector<std::string> args;
    size_t end;  // options are looked for before this index ("--")
    std::string error;
};

}  // namespace sessionlink::cli
