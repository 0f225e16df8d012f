// libkvx: read and write KVX project files.
//
// Everything a host needs: the operators (MStlOperatorKVXImport, MStlOperatorKVXExport), the
// mesh class they fill and read (MStlBase), the unit record (units.h), the logger's sink and the
// version, both as macros (version.h: KVX_VERSION_MAJOR, ...) and at run time (kvx::Version,
// for the library actually loaded). docs/api.md is the guide.
#pragma once

#include "maker/KvxExport.h"
#include "maker/Logging.h"
#include "operators/MStlOperatorKVX.h"
#include "units.h"
#include "version.h"

namespace kvx {

// The loaded library's version as "major.minor.patch" (KVX_VERSION_STRING of its build).
KVX_API const char* Version();

}  // namespace kvx
