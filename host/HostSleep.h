// Sleeps the calling thread; `file` and `line` name the caller for tracing.
#ifndef MOXFS_HOST_HOSTSLEEP_H
#define MOXFS_HOST_HOSTSLEEP_H

void HostSleep(unsigned long milliseconds, const char* file, int line);

#endif
