#ifndef Q417DEMO_FORM1_H
#define Q417DEMO_FORM1_H

#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "module1.h"
#include "window_states.h"

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class ScanIndicator;

// The program's one window: a message pane, Sign On, and a control for each
// library operation. Building the window runs its load: the configuration file
// is read (programDir, or the executable's directory when not given) and the
// boxes are filled from the record. Its units: form1.cpp (load, closing,
// messages, states, sign-on), form1_layout.cpp, form1_scan.cpp (conversion
// and scan), form1_entries.cpp (channel, digital and analog controls).
class Form1 : public QWidget {
  public:
    explicit Form1(std::optional<std::string> programDir = std::nullopt, QWidget* parent = nullptr);
    ~Form1() override;

    Module1& module() { return m_; }
    // The message pane's text exactly as the program keeps it (CR LF line ends).
    const QString& messageText() const { return msgText_; }

    struct ScanCounts {
        int taken = 0;  // scans taken from the library in the last scan run
        int shown = 0;  // of these, the ones written into the scan voltage box
    };
    ScanCounts scanCounts() const { return scanCounts_; }

    // The caption of the box shown when a scan cannot be started.
    static constexpr const char* kProgramTitle = "q417demo";

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Counts the handlers that are running (nested ones included); the library
    // is released only when the outermost one has finished.
    class HandlerScope {
      public:
        explicit HandlerScope(Form1& form) : form_(form) { ++form_.handlerDepth_; }
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;

      private:
        Form1& form_;
    };

    void buildControls();
    void connectHandlers();
    void load(const std::optional<std::string>& programDir);

    // Appends CR LF and text to the message pane.
    void AppendMsg(const QString& text);
    // Replaces the pane's whole text.
    void setMsg(const QString& text);
    // Processes waiting window events; false once the window is closing.
    bool pumpEvents();
    void releaseLibrary();

    void setBackColor(QPushButton* button, const QColor& color);
    void markButton(QPushButton* button);
    QColor buttonFace() const;
    void setShapeColor(const QColor& color);
    void showFrame(bool shown);
    // Enables and disables the controls as the state table says.
    void applyState(WindowState state);

    void onBtnSignOnClick();
    void onCheckDbgFileClick();
    void onBtnComClick();
    void onBtnGetConversionClick();
    void conversionFailed(const QString& message);
    void onBtnStartScanClick();
    void runScan();  // from selecting the scan channel to stopping the scan
    // A descriptor of this process open on the scanning port, or -1.
    int scanPortDescriptor();
    void onBtnEndScanClick();
    void onTxtScanChanChange();
    void onEditChanChange();
    void onBtnChanClick();
    void onEditDigOutChange();
    void onBtnDigOutClick();
    void onBtnDigInClick();
    void onEditAnalogOutChange();
    void onBtnAnalogOutClick();

    Module1 m_;
    QString msgText_;
    ScanCounts scanCounts_;
    int handlerDepth_ = 0;
    bool closing_ = false;
    std::vector<QWidget*> covered_;                        // the controls Frame1 lies over
    std::array<QWidget*, kControlCount> stateControls_{};  // in the state table's order

    QPushButton* btnSignOn_ = nullptr;
    QPlainTextEdit* editMsg_ = nullptr;
    QLabel* labelWait_ = nullptr;
    QLabel* label2_ = nullptr;
    QPushButton* btnCom_ = nullptr;
    QLineEdit* editCom_ = nullptr;
    QPushButton* btnDigOut_ = nullptr;
    QLineEdit* editDigOut_ = nullptr;
    QPushButton* btnDigIn_ = nullptr;
    QLineEdit* editDigIn_ = nullptr;
    QPushButton* btnChan_ = nullptr;
    QLineEdit* editChan_ = nullptr;
    QPushButton* btnGetConversion_ = nullptr;
    QLineEdit* editVoltage_ = nullptr;
    QPushButton* btnAnalogOut_ = nullptr;
    QLineEdit* editAnalogOut_ = nullptr;
    QLabel* label6_ = nullptr;
    QLineEdit* txtScanChan_ = nullptr;
    QFrame* frame1_ = nullptr;
    QLabel* lblScanInf_ = nullptr;
    QPushButton* btnStartScan_ = nullptr;
    QPushButton* btnEndScan_ = nullptr;
    QLineEdit* txtScanVoltage_ = nullptr;
    QLabel* labelConvWait_ = nullptr;
    QCheckBox* checkDbgFile_ = nullptr;
    QRadioButton* checkDac1_ = nullptr;
    QRadioButton* checkDac2_ = nullptr;
    ScanIndicator* shape1_ = nullptr;
    QLabel* label1_ = nullptr;
    QLabel* label3_ = nullptr;
};

#endif
