#pragma once

#include <QString>
#include <QtGlobal>

// Keeping an operator's file from being lost to the daemon's own rewrite of it. The daemon rewrites
// the rules, mappings and device-tree files whole from what it loaded; whatever a load could not take
// would vanish with the first rewrite.
//
// Main thread in the daemon; the table of pending copies is locked, so tests may call from anywhere.
namespace quarnel::core::files {

// A name beside path that nothing uses yet: path + "." + tag + "-" + the current time in milliseconds
// since the epoch, followed by "-<n>" when that is taken already.
QString freeAsidePath(const QString& path, const QString& tag);

// A load of path took its file but skipped `skipped` entries of it (0: skipped none, which forgets an
// earlier note for the same file). The file is copied aside before the daemon first rewrites it.
void noteSkippedEntries(const QString& path, qsizetype skipped);

// Called by every writer of such a file right before it replaces it. When a load of path skipped
// entries and no copy has been made yet, copies the file as it now is, byte for byte, to
// freeAsidePath(path, "skipped") and warns with both paths and the number of skipped entries. False,
// with a critical line, when that copy could not be made: the caller must not rewrite the file then
// (the next rewrite tries again), and why in `reason`. True otherwise, also when there is nothing to
// keep or the file is gone.
bool copyAsideBeforeRewrite(const QString& path, QString* reason = nullptr);

} // namespace quarnel::core::files
