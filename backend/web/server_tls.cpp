// TLS context of the listening port.
#include <boost/asio/ssl/context.hpp>
#include <stdexcept>

#include "web/server_internal.hpp"

namespace web::detail {

// Builds the context for TLS 1.2 and newer, loading the certificate chain and then its key. The
// error_code overloads are used so that the exception can name the file at fault.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& cert_file,
                                                            const std::string& key_file) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) throw std::runtime_error("cannot use TLS certificate " + cert_file + ": " + ec.message());
  // OpenSSL compares the key with the certificate loaded above, so a pair that does not match
  // fails here.
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot use TLS private key " + key_file + ": " + ec.message());
  return ctx;
}

}  // namespace web::detail
