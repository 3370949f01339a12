#pragma once

// Texts the download classes hand to the operator.
namespace download_messages {
inline constexpr char kCreateFailed[] = "Failed to create download file";
inline constexpr char kCancelled[] = "Download cancelled";
inline constexpr char kFailed[] = "Download failed";
inline constexpr char kImageCode[] = " - Code: 1";
inline constexpr char kManifestCode[] = " - Code: 2";
// The manifest's failure keeps its historic form, without the dash.
inline constexpr char kManifestFailedCode[] = " Code: 2";
inline constexpr char kNoItem[] = "The release server named no usable download";
// A transfer during which nothing arrived for this long (%1, in seconds).
inline constexpr char kStalled[] = "The server stopped sending: nothing arrived for %1 seconds";
// More bytes than the signed release list announces (%1).
inline constexpr char kTooLarge[] = "The server sent more than the %1 bytes the release list announces";
// Folder, bytes needed, bytes free.
inline constexpr char kNoRoom[] = "Not enough free space for the download in %1: it needs %2 bytes, %3 bytes are free";
inline constexpr char kManifestTooLarge[] = "The release list is larger than %1 bytes and was refused";
// Name suffixes of an unfinished image and of its resume validator.
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kValidatorSuffix[] = ".part.validator";
// The digest's running state over a .part, kept so a resume need not read it again.
inline constexpr char kHashStateSuffix[] = ".part.sha256state";
} // namespace download_messages
