/*
 * Backs each view with a toolkit widget, either a given one or a ViewWidget that routes paint
 * events to drawRect. The view owns that widget through Impl. It holds its subviews by shared
 * pointer and its superview by weak pointer, and mirrors this tree in widget parent links.
 * addSubview reparents a child's widget and reapplies its frame and hidden state;
 * removeFromSuperview undoes this. NSTextField uses a label and NSButton a push button; a click
 * sends the button's action.
 */
#include "appkit/NSView.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <cmath>

#include "Toolkit.h"
#include "appkit/NSCoder.h"

namespace appkit {
namespace {

// The widget of a plain view: forwards painting to drawRect:.
class ViewWidget : public QWidget {
 public:
  explicit ViewWidget(NSView* owner) : owner_(owner) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    const QRect r = event->rect();
    // The event's rectangle becomes the dirty rect: repainting a 10x10 area at (5,5) calls
    // drawRect with {5,5,10,10}.
    owner_->drawRect(NSMakeRect(r.x(), r.y(), r.width(), r.height()));
  }

 private:
  // The view deletes this widget in its destructor, which keeps the raw pointer valid while the
  // widget exists.
  NSView* owner_;  // owns this widget
};

}  // namespace

std::vector<std::uint8_t> renderPNG(QWidget* widget) {
  // A widget with no area would make an empty image, so it returns empty before rendering; a
  // failed encode also returns empty.
  if (!widget || widget->width() <= 0 || widget->height() <= 0) return {};
  QImage image(widget->size(), QImage::Format_ARGB32);
  // Pixels the widget does not paint stay fully transparent in the PNG.
  image.fill(Qt::transparent);
  widget->render(&image);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return {bytes.begin(), bytes.end()};
}

struct NSView::Impl {
  QPointer<QWidget> widget;  // owned; null once a destroyed parent widget took it along
  NSRect frame;
  bool hidden = false;
};

NSView::NSView(NSRect frame, QWidget* widget) : impl_(std::make_unique<Impl>()) {
  ensureToolkit();
  // ensureToolkit runs first because widgets need the toolkit application.
  impl_->widget = widget ? widget : new ViewWidget(this);
  setFrame(frame);
}

NSView::NSView(const NSCoder& coder, QWidget* widget) : NSView(NSRect{}, widget) {
  applyCoder(coder);
}

NSView::~NSView() {
  // Subviews that outlive this view keep their own widgets.
  for (auto& subview : subviews_) {
    // Only widgets still parented to this view's widget are detached; otherwise deleting the
    // parent would delete them while their views hold them.
    if (QWidget* w = subview->widget(); w && w->parentWidget() == impl_->widget)
      w->setParent(nullptr);
  }
  // If a destroyed parent already took this widget, the QPointer is null and the delete does
  // nothing.
  delete impl_->widget.data();
}

std::shared_ptr<NSView> NSView::create(NSRect frame) {
  return std::shared_ptr<NSView>(new NSView(frame));
}

std::shared_ptr<NSView> NSView::createWithCoder(const NSCoder& coder) {
  return std::shared_ptr<NSView>(new NSView(coder));
}

void NSView::applyCoder(const NSCoder& coder) {
  if (auto frame = coder.decodeRectForKey("frame")) setFrame(*frame);
  if (auto hidden = coder.decodeBoolForKey("hidden")) setHidden(*hidden);
}

QWidget* NSView::widget() const { return impl_->widget.data(); }

NSRect NSView::frame() const { return impl_->frame; }

void NSView::setFrame(NSRect frame) {
  impl_->frame = frame;
  if (QWidget* w = widget()) {
    // lround rounds half away from zero: an x of 10.5 becomes 11, and a width of 99.4 becomes 99.
    w->setGeometry(static_cast<int>(std::lround(frame.origin.x)),
                   static_cast<int>(std::lround(frame.origin.y)),
                   static_cast<int>(std::lround(frame.size.width)),
                   static_cast<int>(std::lround(frame.size.height)));
  }
}

// A frame {20,30,100,50} gives bounds {0,0,100,50}.
NSRect NSView::bounds() const { return {{0, 0}, impl_->frame.size}; }

bool NSView::isHidden() const { return impl_->hidden; }

void NSView::setHidden(bool hidden) {
  impl_->hidden = hidden;
  // A parentless widget is not shown here; addSubview applies the flag when it parents the widget.
  if (QWidget* w = widget(); w && w->parentWidget()) w->setVisible(!hidden);
}

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
  if (!view || view.get() == this) return;
  auto keep = view;  // removeFromSuperview may drop the last other reference
  // Adding a view that is already present moves it to the end of the list instead of listing it
  // twice.
  keep->removeFromSuperview();
  subviews_.push_back(keep);
  keep->superview_ = std::static_pointer_cast<NSView>(shared_from_this());
  if (QWidget* w = keep->widget()) {
    w->setParent(widget());
    keep->setFrame(keep->frame());
    // Changing parent hides a widget, so visibility is restored from the hidden flag.
    w->setVisible(!keep->isHidden());
  }
}

void NSView::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  // A widget that has moved to another parent, such as a window's central widget, is left where it
  // is.
  if (QWidget* w = widget(); w && parent && w->parentWidget() == parent->widget()) {
    w->hide();
    w->setParent(nullptr);
  }
  if (!parent) return;
  auto& siblings = parent->subviews_;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == this) {
      auto self = std::move(*it);  // may be the last reference: erase, then let it go
      siblings.erase(it);
      return;
    }
  }
}

void NSView::drawRect(NSRect) {}

void NSView::setNeedsDisplay() {
  if (QWidget* w = widget()) w->update();
}

void NSView::display() {
  QWidget* w = widget();
  if (!w) return;
  // repaint paints immediately, unlike setNeedsDisplay's update, which only schedules a paint.
  if (w->isVisible()) {
    w->repaint();
  } else {
    (void)w->grab();  // paints through the same path without a window on screen
  }
}

std::vector<std::uint8_t> NSView::dataWithPNGRepresentation() { return renderPNG(widget()); }

// --- NSControl -----------------------------------------------------------------------------

bool NSControl::sendAction() {
  auto receiver = target();
  // Returns false without a target or an action name; otherwise it returns the receiver's answer.
  if (!receiver || action_.empty()) return false;
  return receiver->performAction(action_, this);
}

bool NSControl::isEnabled() const { return widget() && widget()->isEnabled(); }

void NSControl::setEnabled(bool enabled) {
  if (QWidget* w = widget()) w->setEnabled(enabled);
}

// --- NSTextField ---------------------------------------------------------------------------

NSTextField::NSTextField(NSRect frame) : NSControl(frame, new QLabel) {
  auto* label = static_cast<QLabel*>(widget());
  label->setWordWrap(true);
  // Plain text format shows the string literally, never as rich text.
  label->setTextFormat(Qt::PlainText);
}

std::shared_ptr<NSTextField> NSTextField::create(NSRect frame) {
  return std::shared_ptr<NSTextField>(new NSTextField(frame));
}

std::shared_ptr<NSTextField> NSTextField::createWithCoder(const NSCoder& coder) {
  auto field = create();
  field->applyCoder(coder);
  if (auto text = coder.decodeStringForKey("stringValue")) field->setStringValue(*text);
  return field;
}

std::string NSTextField::stringValue() const {
  auto* label = static_cast<QLabel*>(widget());
  return label ? toStdString(label->text()) : std::string();
}

void NSTextField::setStringValue(const std::string& text) {
  if (auto* label = static_cast<QLabel*>(widget())) label->setText(toQString(text));
}

// --- NSButton ------------------------------------------------------------------------------

NSButton::NSButton(NSRect frame) : NSControl(frame, new QPushButton) {
  QObject::connect(static_cast<QPushButton*>(widget()), &QPushButton::clicked,
                   [this] { sendAction(); });
}

std::shared_ptr<NSButton> NSButton::create(NSRect frame) {
  return std::shared_ptr<NSButton>(new NSButton(frame));
}

std::shared_ptr<NSButton> NSButton::createWithCoder(const NSCoder& coder) {
  auto button = create();
  button->applyCoder(coder);
  if (auto title = coder.decodeStringForKey("title")) button->setTitle(*title);
  return button;
}

std::string NSButton::title() const {
  auto* button = static_cast<QPushButton*>(widget());
  return button ? toStdString(button->text()) : std::string();
}

void NSButton::setTitle(const std::string& title) {
  if (auto* button = static_cast<QPushButton*>(widget())) button->setText(toQString(title));
}

void NSButton::performClick() {
  if (auto* button = static_cast<QPushButton*>(widget())) {
    // A disabled button ignores click(), so no action is sent.
    button->click();  // emits clicked(), which sends the action
  }
}

}  // namespace appkit
