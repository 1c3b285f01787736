#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QWidget;

// Private to the layer: the toolkit application must exist before any widget is made.
namespace appkit {

// Creates the shared application (and with it the toolkit) on first use. Main thread.
void ensureToolkit();

// Renders `widget` with its children offscreen and encodes the picture as PNG bytes; empty for
// an empty widget. Paints straight into a straight-alpha image, so that the encoder needs no
// format conversion (which the toolkit would spread over its own worker threads).
std::vector<std::uint8_t> renderPNG(QWidget* widget);

inline QString toQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string toStdString(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace appkit
