#pragma once

#include <QString>

// Where the daemon keeps its per-user files, and the making of the folders it writes into.
namespace quarnel::core::files {

// The configuration folder below a home directory: home + "/quarnel/config/", always ending in "/".
// The root as home (Qt's home directory where HOME is not set) gives "/quarnel/config/", not
// "//quarnel/config/", in every line that names a file there.
QString configDirectoryUnder(const QString& homeDir);
// The same below Qt's home directory.
QString defaultConfigDirectory();
// The folder QUARNEL_CONFIG_DIR names, ending in "/"; empty when it is not set.
QString configDirectoryFromEnvironment();
// Whether HOME is unset or empty, which makes Qt's home directory the root.
bool homeIsUnset();

// Makes the folder, with any missing parent, or finds it there and writable. False, with why in
// `reason` ("cannot create \"/quarnel\": Permission denied", "\"/srv/cfg\" is not writable: Read-only
// file system"), when files cannot be created in it.
bool prepareDirectory(const QString& path, QString* reason);

} // namespace quarnel::core::files
