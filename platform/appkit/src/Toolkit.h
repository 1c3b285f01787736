#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QPixmap;

// Private to the layer: the toolkit application must exist before any widget is made.
namespace appkit {

// Creates the shared application (and with it the toolkit) on first use. Main thread.
void ensureToolkit();

// The picture as PNG bytes; empty when it is null or cannot be encoded.
std::vector<std::uint8_t> encodePNG(const QPixmap& pixmap);

inline QString toQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string toStdString(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace appkit
