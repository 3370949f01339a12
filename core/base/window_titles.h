#pragma once

#include <QString>

// Every window's title, in one style: the product's name, an en dash, and
// what the window is for ("TAVIK Imager Updater – Confirm Update").
namespace window_titles {

// Used when the bundle carries no name of its own.
inline constexpr char kFallbackProduct[] = "TAVIK Imager Updater";

// What each window is for.
inline constexpr char kChooseUpdate[] = "Choose Update";
inline constexpr char kConfirmUpdate[] = "Confirm Update";
inline constexpr char kUnverifiedImage[] = "Unverified Image";
inline constexpr char kOlderRelease[] = "Older Release";
inline constexpr char kNoDrive[] = "No Drive Found";
inline constexpr char kDriveRefused[] = "Drive Not Usable";
inline constexpr char kDownloading[] = "Downloading Update";
inline constexpr char kInstalling[] = "Installing Update";
inline constexpr char kBackingUp[] = "Backing Up Drive Data";
inline constexpr char kRestoring[] = "Restoring Drive Data";
inline constexpr char kUpdateComplete[] = "Update Complete";
inline constexpr char kUpdateFailed[] = "Update Failed";
inline constexpr char kEarlierUpdate[] = "Earlier Update Interrupted";
inline constexpr char kMessage[] = "Message";

// "product – purpose"; an empty product is replaced by kFallbackProduct, an
// empty purpose leaves the product's name alone.
QString compose(const QString &product, const QString &purpose);
// compose() with the bundle's name.
QString title(const char *purpose);
// The main window: "TAVIK Imager Updater – Version 1.0.0" (the name alone
// when the bundle has no version).
QString mainWindow(const QString &product, const QString &version);
QString mainWindow();

} // namespace window_titles
