// One fake report service for a whole net test program, with the start
// options pointed at it (first use). Net tests only: they link the fakes.
#pragma once

#include "app/program/start_options.hpp"
#include "report_service.hpp"
#include "support/start_options.hpp"

namespace testing_support {

inline fakes::FakeReportService& report_service() {
  static auto* service = [] {
    auto* s = new fakes::FakeReportService();
    auto options = start_options();
    options.report_url = [s] { return s->url(); };
    launcher::apply_start_options(std::move(options));
    return s;
  }();
  return *service;
}

}  // namespace testing_support
