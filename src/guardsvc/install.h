// The Guard service as the system knows it: the service manager's view of the unit, used by the
// client to start a stopped service.
#pragma once

namespace tw::guardsvc {

struct ServiceState {
  bool installed = false;
  bool running = false;  // running or starting
};

// The service manager as the program uses it; tests give a fake that runs the service as a
// plain process.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceState state() = 0;
  // Asks for a start; every failure, also a service that already runs, is ignored.
  virtual void tryStart() = 0;
};

}  // namespace tw::guardsvc
