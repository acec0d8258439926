// One signed account-service request: the caller's own pairs, the common set
// of its kind and the signature, sent as a GET with send_account_request. A
// request that failed in all its attempts answers the envelope with code -1
// and the failure text as msg; an input that a check refused, before any
// request, is the envelope with code 400 and the check's translated text.
#pragma once

#include "app/login/http.hpp"
#include "app/login/params.hpp"
#include "app/service_addresses.hpp"
#include "app/translations.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace launcher {

template <class T>
rt::Task<ApiResponse<T>> signed_account_request(std::string path, ParamList params, LoginKind kind,
                                                bool verbose = true) {
  std::string sign = build_common_params(params, kind);
  params.emplace_back("sign", std::move(sign));
  auto sending = send_account_request<T>(build_request_url(path, params), verbose);
  auto reply = co_await std::move(sending);
  co_return envelope_or_failure<T>(std::move(reply));
}

template <class T>
ApiResponse<T> refused_request(std::string_view translation_key) {
  ApiResponse<T> refused;
  refused.code = 400;
  refused.msg = translate(translation_key);
  return refused;
}

}  // namespace launcher
