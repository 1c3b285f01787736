/*
 * Wraps a plain-text edit widget as a view whose text and editability are read and written
 * directly on the widget, with nothing cached.
 */
#include "appkit/NSTextView.h"

#include <QPlainTextEdit>

#include "Toolkit.h"
#include "appkit/NSCoder.h"

namespace appkit {

NSTextView::NSTextView(NSRect frame) : NSView(frame, new QPlainTextEdit) {}

std::shared_ptr<NSTextView> NSTextView::create(NSRect frame) {
  return std::shared_ptr<NSTextView>(new NSTextView(frame));
}

std::shared_ptr<NSTextView> NSTextView::createWithCoder(const NSCoder& coder) {
  auto view = create();
  view->applyCoder(coder);
  // Absent keys leave the widget's defaults; applyCoder has already applied the frame and hidden
  // keys.
  if (auto text = coder.decodeStringForKey("string")) view->setString(*text);
  if (auto editable = coder.decodeBoolForKey("editable")) view->setEditable(*editable);
  return view;
}

std::string NSTextView::string() const {
  // Accessors allow for a null widget: reads give empty text or not editable, and writes do
  // nothing.
  auto* edit = static_cast<QPlainTextEdit*>(widget());
  return edit ? toStdString(edit->toPlainText()) : std::string();
}

void NSTextView::setString(const std::string& text) {
  if (auto* edit = static_cast<QPlainTextEdit*>(widget())) edit->setPlainText(toQString(text));
}

bool NSTextView::isEditable() const {
  auto* edit = static_cast<QPlainTextEdit*>(widget());
  return edit && !edit->isReadOnly();
}

void NSTextView::setEditable(bool editable) {
  if (auto* edit = static_cast<QPlainTextEdit*>(widget())) edit->setReadOnly(!editable);
}

}  // namespace appkit
