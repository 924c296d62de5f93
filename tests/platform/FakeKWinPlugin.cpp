// A file that looks to the helper like its KWin plugin built for KWin 6.3.6:
// the same metadata, nothing that runs. Only KWin ever loads the real one.
#include <QObject>
#include <QtPlugin>

class FakeKWinPluginFactory : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.kde.kwin.PluginFactoryInterface6.3.6")
};

#include "FakeKWinPlugin.moc"
