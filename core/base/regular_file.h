#pragma once

// Files the updater reads by name (the release list and its signature, a
// custody record, a release image) sit in folders others may write to. Each
// is opened without following a link and without blocking on a named pipe or
// a device, and is used only when the open file is a regular file no larger
// than its limit: the checks are made on the file that was opened, not on
// the name, so what is checked is what is read.

#include <QByteArray>
#include <QString>

#include <optional>

namespace regular_file {

// No size limit (for a release image).
inline constexpr qint64 kNoLimit = -1;
// The release list, its signature and a custody record are small.
inline constexpr qint64 kSideFileLimit = 1048576;

// A file opened for reading, closed when this goes unless taken.
class Opened
{
public:
    Opened() = default;
    ~Opened();
    Opened(Opened &&other) noexcept;
    Opened &operator=(Opened &&other) noexcept;
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    bool isOpen() const { return descriptor >= 0; }
    int fd() const { return descriptor; }
    qint64 size() const { return bytes; }
    // Why the file was refused, in words the operator reads; empty when open.
    const QString &error() const { return why; }
    // Nothing at all lies at the path.
    bool absent() const { return nothing; }
    // Hands the descriptor to the caller, who closes it.
    int take();

private:
    friend Opened open(const QString &path, qint64 limit);
    int descriptor = -1;
    qint64 bytes = 0;
    QString why;
    bool nothing = false;
};

// Opens path for reading in blocking mode once it is known to be a regular
// file of at most limit bytes (kNoLimit: any size). Otherwise the result is
// not open and error() says what lies there: a link, a named pipe, a device,
// a folder, a file too large, or why it could not be opened.
Opened open(const QString &path, qint64 limit);

// The whole content of a small regular file; nothing, with *error set, when
// it cannot be read as one (see open). *absent, when given, tells whether
// nothing lay at the path at all.
std::optional<QByteArray> read(const QString &path, qint64 limit, QString *error, bool *absent = nullptr);

} // namespace regular_file
