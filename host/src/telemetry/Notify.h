// Tells the service manager how the host is doing, through sd_notify(3), when the host was
// started with a notification socket (systemd's Type=notify); otherwise each call does nothing.
// Any thread.
#pragma once

namespace QuarnelHost {

// READY=1: the host accepts connections.
void NotifyReady();
// STOPPING=1: a graceful stop has begun.
void NotifyStopping();

}  // namespace QuarnelHost
