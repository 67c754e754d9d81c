// The selected platform family's services: the data folder, protected files, instance locks,
// the installer mutex and the kill-on-close job. Everything outside platform/ uses these names
// and never picks a family itself.
#pragma once

#if defined(_WIN32)
#include "platform/windows/windows_family.hpp"
namespace kestrune::platform {
namespace family = windows;
}
#else
#include "platform/macos/macos_family.hpp"
namespace kestrune::platform {
namespace family = macos;
}
#endif

namespace kestrune::platform {

using family::CoreRecord;
using family::data_dir;
using family::installer_mutex;
using family::InstallerMutex;
using family::kill_job;
using family::KillJob;
using family::local_lock;
using family::LocalLock;
using family::ProtectedFile;

}  // namespace kestrune::platform
