// The scope's connect panel: the port (the names `q417cli ports` lists
// first), the line rate, the interval with the shortest the settings allow,
// the channel, the word size, and Connect and Stop.
#pragma once

#include <QGroupBox>

#include "instrument_connection.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace q417scope {

struct ScopeOptions;

class ConnectPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit ConnectPanel(QWidget* parent = nullptr);

    // The settings the panel shows; the queue size is the default.
    ConnectSettings settings() const;
    int baudCode() const;
    // The panel set as the command line asks (linkChanged comes before the
    // interval is set).
    void setFrom(const ScopeOptions& options);
    // The shortest interval at the settings: shown, and the least the
    // interval box takes.
    void setShortest(double seconds);
    // Enables what the connection's state allows.
    void setState(InstrumentConnection::State state, bool busy);

  Q_SIGNALS:
    void connectClicked();
    void stopClicked();
    // The line rate or the word size changed: the shortest interval with it.
    void linkChanged();
    void channelChanged(int channel);

  private:
    void fillPorts();

    QComboBox* port_ = nullptr;
    QComboBox* baud_ = nullptr;
    QDoubleSpinBox* interval_ = nullptr;
    QLabel* shortest_ = nullptr;
    QComboBox* channel_ = nullptr;
    QComboBox* wordSize_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* stop_ = nullptr;
};

}  // namespace q417scope
