#pragma once
// A host that drops every event, for tests of the dispatcher and the decoder.
#include "framework/host.h"

namespace plovrin {

class NullHost : public Host {
 public:
  void emit(std::string_view, const Json&) override {}
  std::unique_ptr<OutputStream> open_output(std::string, std::function<void()>) override {
    return nullptr;
  }
  std::filesystem::path cache_dir() const override { return "/tmp"; }
  bool was_dropped(const std::filesystem::path&) const override { return false; }
};

}  // namespace plovrin
