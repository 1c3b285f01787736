/*
 * Installer view controller: copies a template file and two images from the main bundle into a
 * folder under the user's Movies templates. The language popup chooses which template name is
 * used. viewDidLoad() fills the texts and the popup and then calls language_popup_cl(), which sets
 * _out_path and fileNema. install_template() creates the folder, may remove an existing one after
 * asking, copies the three resources and shows the result. testdj() removes the whole folder.
 */
#include "MyVC.h"

#include <iostream>

#include "appkit/NSCoder.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"

namespace {

constexpr const char* kChineseTemplate = "CorvantaAI抠图";
constexpr const char* kEnglishTemplate = "MattoraAI";
// Keys whose texts are ours: the welcome words, the second language's title and the prompt.
constexpr const char* kWelcomeKey = "欢迎使用";
constexpr const char* kSecondLanguageKey = "English";
constexpr const char* kOverwritePromptKey = "是否删除已安装的模板并重新安装？";

// The main bundle's default strings table, the key itself where there is no entry.
std::string L(std::string_view key) {
  return foundation::Bundle::mainBundle()->localizedStringForKey(key);
}

// One diagnostic line on standard output: the items joined by one blank.
void say(std::initializer_list<std::string_view> items) {
  std::string line;
  for (auto item : items) {
    if (!line.empty()) line += ' ';
    line += item;
  }
  line += '\n';
  std::cout << line << std::flush;
}

void runResultAlert(bool succeeded, const std::string& informative) {
  appkit::NSAlert alert;
  alert.setAlertStyle(succeeded ? appkit::NSAlertStyle::Warning : appkit::NSAlertStyle::Critical);
  alert.setMessageText(L(succeeded ? "完成" : "失败"));
  if (!succeeded) alert.setInformativeText(informative);
  (void)alert.runModal();
}

}  // namespace

MyVC::MyVC(std::optional<std::string> nibName, std::shared_ptr<foundation::Bundle> bundle)
    : NSViewController(std::move(nibName), std::move(bundle)) {
  initFields();
}

MyVC::MyVC(const appkit::NSCoder& coder) : NSViewController(coder) { initFields(); }

void MyVC::initFields() {
  localname = L("FxPlug::Name");
  fileNema = kEnglishTemplate;
  fileNema_Extension = "moef";
  small = "small";
  small_Extension = "png";
  large = "large";
  large_Extension = "png";
  // Popup tags equal these indexes, so tag 0 is the first entry and chooses kChineseTemplate.
  supportedLanguages = {L("中文"), L(kSecondLanguageKey)};
  // A placeholder until language_popup_cl() runs from viewDidLoad().
  _out_path = effectFolder(kEnglishTemplate);
}

std::shared_ptr<MyVC> MyVC::initWithNibName(std::optional<std::string> nibName,
                                            std::shared_ptr<foundation::Bundle> bundle) {
  return std::shared_ptr<MyVC>(new MyVC(std::move(nibName), std::move(bundle)));
}

std::shared_ptr<MyVC> MyVC::initWithCoder(const appkit::NSCoder& coder) {
  return std::shared_ptr<MyVC>(new MyVC(coder));
}

std::filesystem::path MyVC::effectFolder(const std::string& name) {
  // For example, name "MattoraAI" gives ~/Movies/Motion
  // Templates.localized/Effects.localized/<fixed subfolder>/MattoraAI.
  return foundation::FileManager::defaultManager().homeDirectoryForCurrentUser() / "Movies" /
         "Motion Templates.localized" / "Effects.localized" / "Pellavex" / name;
}

bool MyVC::setOutlet(std::string_view name, const std::shared_ptr<appkit::NSObject>& object) {
  using namespace appkit;
  // A known name with an object of the wrong type returns false; unknown names go to the base
  // class.
  if (name == "wocomee" || name == "info_wocome" || name == "language_text") {
    auto field = objectAs<NSTextField>(object);
    if (!field) return false;
    if (name == "wocomee") setWocomee(field);
    if (name == "info_wocome") setInfo_wocome(field);
    if (name == "language_text") setLanguage_text(field);
    return true;
  }
  if (name == "install_bu" || name == "del_bu") {
    auto button = objectAs<NSButton>(object);
    if (!button) return false;
    name == "install_bu" ? setInstall_bu(button) : setDel_bu(button);
    return true;
  }
  if (name == "log_textView") {
    auto view = objectAs<NSTextView>(object);
    if (!view) return false;
    setLog_textView(view);
    return true;
  }
  if (name == "language_popup") {
    auto popup = objectAs<NSPopUpButton>(object);
    if (!popup) return false;
    setLanguage_popup(popup);
    return true;
  }
  return NSViewController::setOutlet(name, object);
}

bool MyVC::performAction(std::string_view selector, appkit::NSObject* sender) {
  if (selector == "install:") {
    install(sender);
  } else if (selector == "language_popup_cl:") {
    language_popup_cl(sender);
  } else if (selector == "testdj:") {
    testdj(sender);
  } else {
    return NSViewController::performAction(selector, sender);
  }
  return true;
}

void MyVC::viewDidLoad() {
  NSViewController::viewDidLoad();
  say({"界面"});
  if (auto label = language_text.lock()) label->setStringValue(L("Final Cut Pro X 插件语言"));
  if (auto popup = language_popup.lock()) {
    popup->removeAllItems();
    for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
      popup->addItemWithTitle(supportedLanguages[i]);
      popup->lastItem()->setTag(static_cast<std::int64_t>(i));
    }
    popup->selectItemAtIndex(0);
  }
  if (auto welcome = wocomee.lock()) {
    welcome->setStringValue(L(kWelcomeKey) + "《" + localname + "》" + L("安装程序"));
  }
  if (auto hint = info_wocome.lock()) {
    hint->setStringValue(L("点击安装按钮，完成安装。插件将在Final Cut Pro和Motion效果面板展示"));
  }
  if (auto button = install_bu.lock()) button->setTitle(L("安装"));
  if (auto button = del_bu.lock()) button->setTitle(L("卸载"));
  // Runs after the popup is filled with item 0 selected, so the first-language template is chosen
  // from the start.
  language_popup_cl();
  if (log_textView) log_textView->setString(L("OAh-5I-zjY.log"));
}

void MyVC::language_popup_cl(appkit::NSObject*) { language_popup_cl(); }

void MyVC::language_popup_cl() {
  auto popup = language_popup.lock();
  // With no popup the tag is -1, which selects kEnglishTemplate.
  const std::int64_t tag = popup ? popup->selectedTag() : -1;
  const std::string name = tag == 0 ? kChineseTemplate : kEnglishTemplate;
  _out_path = effectFolder(name);
  fileNema = name;
}

void MyVC::install(appkit::NSObject*) { (void)install_template(); }

bool MyVC::install_template() {
  auto& files = foundation::FileManager::defaultManager();
  // Does nothing when the folder already exists.
  create_folder(_out_path.string());

  auto templateFile = _out_path / (fileNema + "." + fileNema_Extension);
  // For example, for the English choice this checks <folder>/MattoraAI.moef.
  if (files.fileExistsAtPath(templateFile)) {
    auto prompt = make_alert(L("发现文件存在"), L(kOverwritePromptKey));
    // The first button is the "是" button added by make_alert(). On any other answer the existing
    // files stay, and the copies below may land on them.
    if (prompt->runModal() == appkit::NSAlertFirstButtonReturn) {
      say({"执行删除文件"});
      foundation::Error error;
      // Removes the whole folder, images included, then recreates it empty.
      if (files.removeItemAtURL(_out_path, &error)) {
        say({"删除完成"});
        create_folder(_out_path.string());
      } else {
        say({"错误", error.localizedDescription});
      }
    }
  }

  // Every copy runs, whatever the one before it did; nothing is rolled back.
  const bool smallCopied = copy_resource(small, small_Extension, _out_path);
  const bool largeCopied = copy_resource(large, large_Extension, _out_path);
  const bool templateCopied = copy_resource(fileNema, fileNema_Extension, _out_path);
  const bool succeeded = smallCopied && largeCopied && templateCopied;

  // The informative text is shown only on failure.
  runResultAlert(succeeded, L("复制模板到FCPX失败"));
  return succeeded;
}

void MyVC::testdj(appkit::NSObject*) {
  say({"jjj"});
  delete_template();
}

void MyVC::delete_template() {
  foundation::Error error;
  // Removes the whole effect folder for the current language choice, not only the template file.
  if (foundation::FileManager::defaultManager().removeItemAtURL(_out_path, &error)) {
    say({"删除完成"});
    runResultAlert(true, {});
  } else {
    say({"错误", error.localizedDescription});
    runResultAlert(false, error.localizedDescription);  // the system's text, not looked up
  }
}

bool create_folder(const std::string& path) {
  auto& files = foundation::FileManager::defaultManager();
  // An existing path returns false without creating anything, so false does not always mean
  // failure.
  if (files.fileExistsAtPath(path)) return false;
  foundation::Error error;
  if (!files.createDirectoryAtPath(path, true, &error)) {
    say({"错误", error.localizedDescription});
    return false;
  }
  say({"创建路径完成"});
  return true;
}

std::unique_ptr<appkit::NSAlert> make_alert(const std::string& message,
                                            const std::string& informative) {
  // Button order matters: install_template() treats the first button's return value as the yes
  // answer.
  auto alert = std::make_unique<appkit::NSAlert>();
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  alert->addButtonWithTitle(L("是"));
  alert->addButtonWithTitle(L("否"));
  return alert;
}

bool copy_resource(const std::string& name, const std::string& type,
                   const std::filesystem::path& folder) {
  // Looks up "<name>.<type>" in the main bundle; the copy keeps that same file name in `folder`.
  auto source = foundation::Bundle::mainBundle()->pathForResource(name, type);
  if (!source) {
    say({"获取文件失败", name});
    return false;
  }
  auto destination = folder / (name + "." + type);
  foundation::Error error;
  if (!foundation::FileManager::defaultManager().copyItemAtPath(*source, destination, &error)) {
    say({"拷贝失败", error.description()});
    return false;
  }
  return true;
}
