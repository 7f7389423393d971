// Service manager notifications with libsystemd.
#include "telemetry/Notify.h"

#include <systemd/sd-daemon.h>

namespace QuarnelHost {

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace QuarnelHost
