#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSTextView.h"
#include "appkit/NSView.h"
#include "appkit/NSViewController.h"

namespace foundation {
class Bundle;
}

// The installer window's controller: the template names, the chosen language's effect folder
// under ~/Movies/Motion Templates.localized/Effects.localized/Pellavex/, and the install and
// uninstall actions. Owns its texts, path and text view; the other controls belong to the view
// and are held weakly. Main thread.
class MyVC : public appkit::NSViewController {
 public:
  // initWithNibName:bundle: and initWithCoder: (the storyboard's way); the two differ in nothing
  // but what they hand the base initialiser.
  static std::shared_ptr<MyVC> initWithNibName(std::optional<std::string> nibName,
                                               std::shared_ptr<foundation::Bundle> bundle);
  static std::shared_ptr<MyVC> initWithCoder(const appkit::NSCoder& coder);
  std::string className() const override { return "MyVC"; }

  void viewDidLoad() override;

  // Actions, as the controls send them ("install:", "language_popup_cl:", "testdj:").
  void install(appkit::NSObject* sender);
  void language_popup_cl(appkit::NSObject* sender);
  void testdj(appkit::NSObject* sender);

  // Copies the three files into `_out_path`, asking before it replaces an installation; true
  // when all three copies succeeded. Tells the user in an alert.
  virtual bool install_template();
  // Applies the pop-up's selected tag: template name and effect folder.
  void language_popup_cl();
  // Removes `_out_path` with its contents and tells the user in an alert.
  virtual void delete_template();

  // Outlet setters, by the names the storyboard connects.
  void setWocomee(const std::shared_ptr<appkit::NSTextField>& field) { wocomee = field; }
  void setInfo_wocome(const std::shared_ptr<appkit::NSTextField>& field) { info_wocome = field; }
  void setInstall_bu(const std::shared_ptr<appkit::NSButton>& button) { install_bu = button; }
  void setDel_bu(const std::shared_ptr<appkit::NSButton>& button) { del_bu = button; }
  void setLog_textView(const std::shared_ptr<appkit::NSTextView>& view) { log_textView = view; }
  void setLanguage_text(const std::shared_ptr<appkit::NSTextField>& field) {
    language_text = field;
  }
  void setLanguage_popup(const std::shared_ptr<appkit::NSPopUpButton>& popup) {
    language_popup = popup;
  }

  bool setOutlet(std::string_view name, const std::shared_ptr<appkit::NSObject>& object) override;
  bool performAction(std::string_view selector, appkit::NSObject* sender) override;

  // The effect folder of template `name` below the current user's home folder.
  static std::filesystem::path effectFolder(const std::string& name);

  // Fields, in their order. Read by the install and removal code and by tests.
  std::string localname;
  std::string fileNema;
  std::string fileNema_Extension;
  std::string small;
  std::string small_Extension;
  std::string large;
  std::string large_Extension;
  std::weak_ptr<appkit::NSTextField> wocomee;
  std::weak_ptr<appkit::NSTextField> info_wocome;
  std::weak_ptr<appkit::NSButton> install_bu;
  std::weak_ptr<appkit::NSButton> del_bu;
  std::shared_ptr<appkit::NSTextView> log_textView;
  std::vector<std::string> supportedLanguages;
  std::filesystem::path _out_path;
  std::weak_ptr<appkit::NSTextField> language_text;
  std::weak_ptr<appkit::NSPopUpButton> language_popup;

 protected:
  MyVC(std::optional<std::string> nibName, std::shared_ptr<foundation::Bundle> bundle);
  explicit MyVC(const appkit::NSCoder& coder);

 private:
  void initFields();
};

// Creates the folder at `path` with its missing parents; true only when this call created it.
// Prints "创建路径完成", or "错误" and the reason.
bool create_folder(const std::string& path);
// The overwrite prompt: `message`, `informative`, buttons "是" (1000) and "否" (1001), not shown.
std::unique_ptr<appkit::NSAlert> make_alert(const std::string& message,
                                            const std::string& informative);
// Copies the main bundle's resource `name`.`type` to `folder`/`name`.`type`, never overwriting.
bool copy_resource(const std::string& name, const std::string& type,
                   const std::filesystem::path& folder);
