// What libcurl calls back during a transfer: response heads and bodies, the body to send,
// progress (the idle watchdog's activity), and the sockets of a session.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace zel::transport::curl {

// Data: the Request.
std::size_t onHeader(char *data, std::size_t size, std::size_t n, void *user);
std::size_t onWrite(char *data, std::size_t size, std::size_t n, void *user);
std::size_t onRead(char *buffer, std::size_t size, std::size_t n, void *user);
int onSeek(void *user, curl_off_t offset, int origin);
int onProgress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
int onConnectionReady(void *user, char *, char *, int peerPort, int localPort);
// Data: the Session (connections outlive requests).
curl_socket_t onOpenSocket(void *user, curlsocktype, struct curl_sockaddr *address);
int onCloseSocket(void *user, curl_socket_t sock);

} // namespace zel::transport::curl
