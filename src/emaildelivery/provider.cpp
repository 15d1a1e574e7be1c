/*
 * Picks the sending route from the configuration, refusing when both are set, and holds the sender
 * that always fails and the check of a configured from text.
 */
#include "emaildelivery/internal.h"

namespace nolt::emaildelivery {
namespace {

class Inert final : public Sender {
 public:
  bool Available() const override { return false; }
  Result<> SendVerification(const base::Context&, const identity::VerificationMail&) const override {
    return base::fail(identity::ErrEmailUnavailable);
  }
  Result<> SendPasswordChanged(const base::Context&, std::string_view, std::string_view) const override {
    return base::fail(identity::ErrEmailUnavailable);
  }
};

}  // namespace

std::shared_ptr<const Sender> inertSender() {
  // Built on the first call and then shared by all callers.
  static const auto inert = std::make_shared<const Inert>();
  return inert;
}

std::optional<Mailbox> configuredMailbox(std::string_view from) {
  // Has to come before parseMailbox, which trims the text and would let a line feed at its end go
  // unnoticed.
  if (from.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return parseMailbox(from);
}

Result<std::shared_ptr<const Sender>> NewProvider(const std::optional<Config>& smtp,
                                                  const std::optional<ResendConfig>& resend, const Options& options) {
  if (smtp && resend) return base::failText("почта: настройте один способ отправки — Resend или SMTP");
  if (resend) return NewResend(*resend, options);
  return New(smtp, options);
}

}  // namespace nolt::emaildelivery
