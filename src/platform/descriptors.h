// Descriptors born close-on-exec, so no child program inherits one by accident.
#pragma once

namespace tl::platform {

// A pipe whose two ends are close-on-exec. False with errno set.
bool closeOnExecPipe(int fds[2]);

// A connected pair of Unix stream sockets, both close-on-exec. False with errno set.
bool closeOnExecSocketPair(int fds[2]);

// A non-blocking, close-on-exec socket, or -1 with errno set.
int nonBlockingSocket(int family, int type, int protocol);

}  // namespace tl::platform
