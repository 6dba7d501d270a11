// The control's type library: its dispatch interface, event interface,
// enumerations and class, as hosts read them (TypeInfoProvider) and as the
// registry names them.
#pragma once

#include "identity.h"

namespace zrie {

const platform::com::TypeLibrary& typeLibrary();

}  // namespace zrie
