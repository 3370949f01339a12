#pragma once

// Texts the download classes hand to the operator.
namespace download_messages {
// The operator's sentences for a download that failed, one per cause, the
// same in the window and on the command line (download_failure::operator_message).
inline constexpr char kNextStep[] = "Check the internet connection and try again, or use the Offline Update with an "
                                    "image you already have.";
inline constexpr char kSayUnreachable[] = "The download failed: the release server could not be reached.";
inline constexpr char kSayNotFound[] = "The download failed: the release server does not have the file this update "
                                       "needs (it was not found). Try again later, or use the Offline Update with an "
                                       "image you already have.";
inline constexpr char kSayStalled[] = "The download failed: the release server stopped sending before the whole image "
                                      "arrived.";
inline constexpr char kSayTooSlow[] = "The download failed: the release server sent too slowly.";
inline constexpr char kSayDiskFull[] = "The download failed: there is not enough free space on this Mac to keep the "
                                       "image. Free some space and try again, or use the Offline Update with an image "
                                       "you already have.";
inline constexpr char kSayDamaged[] = "The downloaded image is damaged: its content is not the content the release "
                                      "server announced, so it has been removed. Try again to download it afresh, or "
                                      "use the Offline Update with an image you already have.";
inline constexpr char kSayFailed[] = "The download failed.";
// %1: the downloader's own reason.
inline constexpr char kSayFailedBecause[] = "The download failed: %1.";
// %1: the amount kept.
inline constexpr char kSayKept[] = "The %1 that arrived is kept: trying again continues from there.";

inline constexpr char kCreateFailed[] = "Failed to create download file";
inline constexpr char kCancelled[] = "Download cancelled";
inline constexpr char kFailed[] = "Download failed";
inline constexpr char kImageCode[] = " - Code: 1";
inline constexpr char kManifestCode[] = " - Code: 2";
// The manifest's failure keeps its historic form, without the dash.
inline constexpr char kManifestFailedCode[] = " Code: 2";
// The download window's and the command line's steps.
inline constexpr char kFetchingList[] = "Fetching the list of releases...";
// %1: the release's version.
inline constexpr char kDownloadingRelease[] = "Downloading release %1...";
inline constexpr char kDownloadingImage[] = "Downloading the release...";
inline constexpr char kCheckingImage[] = "Checking the downloaded release...";
inline constexpr char kNoItem[] = "The release server named no usable download";
// A transfer during which nothing arrived for this long (%1, in seconds).
inline constexpr char kStalled[] = "The server stopped sending: nothing arrived for %1 seconds";
// More bytes than the signed release list announces (%1).
inline constexpr char kTooLarge[] = "The server sent more than the %1 bytes the release list announces";
// Folder, bytes needed, bytes free.
inline constexpr char kNoRoom[] = "Not enough free space for the download in %1: it needs %2 bytes, %3 bytes are free";
// An answer in another encoding than the file's own bytes (%1: the encoding named).
inline constexpr char kCompressed[] = "The server sent the file encoded as \"%1\", which is refused: the updater takes only "
                                      "the file's own bytes";
// A transfer slower than the least speed: bytes that arrived (%1) in how long (%2), the least speed (%3).
inline constexpr char kTooSlow[] = "The server sent too slowly: %1 arrived in %2, under the %3 a second a download needs";
// The release list and its signature did not arrive in time (%1: the deadline).
inline constexpr char kManifestLate[] = "The release list did not arrive within %1";
inline constexpr char kManifestTooLarge[] = "The release list is larger than %1 bytes and was refused";
// Name suffixes of an unfinished image and of its resume validator.
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kValidatorSuffix[] = ".part.validator";
// The digest's running state over a .part, kept so a resume need not read it again.
inline constexpr char kHashStateSuffix[] = ".part.sha256state";
} // namespace download_messages
