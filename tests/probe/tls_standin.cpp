/*
 * Runs a one-thread TLS server on a loopback port picked by the kernel, with a self-signed
 * certificate made afresh at construction. The constructor builds the context, listens and reads
 * back the port before it starts the thread, so port() is valid once construction ends. The loop
 * takes one client at a time, attempts the handshake and closes. The destructor raises the stop
 * flag and joins before it releases the socket and context that the loop uses.
 */
#include "probe/tls_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "util/fd.h"

namespace tw::probetest {

namespace {

SSL_CTX* makeContext() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes it self-signed; signing comes last because
  // the signature covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

TlsStandIn::TlsStandIn() {
  ctx_ = makeContext();
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0)
    throw std::runtime_error("TLS stand-in cannot listen");
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TlsStandIn::~TlsStandIn() {
  stop_ = true;
  thread_.join();
  close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsStandIn::loop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to stop_ when no client comes; without it the
    // destructor's join could wait forever.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // The client under test may close before the session tickets that follow the handshake are
    // written; that write must fail, not end the test program.
    SigpipeShield shield;
    (void)SSL_accept(ssl);
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace tw::probetest
