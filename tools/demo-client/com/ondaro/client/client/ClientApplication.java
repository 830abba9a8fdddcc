package com.ondaro.client.client;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeMap;

/**
 * Demo client: records how it was started in client-run.txt in its working
 * folder and, when there is a display, shows the same lines for a while.
 */
public final class ClientApplication {
    private static final String RUN_FILE = "client-run.txt";
    private static final long WINDOW_MILLIS = 8000;

    public static void main(String[] args) throws Exception {
        List<String> lines = describeRun(args);
        Files.write(Path.of(RUN_FILE), lines, StandardCharsets.UTF_8);
        // A runtime linked without java.desktop has no window classes at all.
        if (ModuleLayer.boot().findModule("java.desktop").isPresent()) {
            RunWindow.show(lines, WINDOW_MILLIS);
        }
        System.exit(0);
    }

    /** One "key=value" line each: the ondaro.* properties, the runtime, the arguments. */
    private static List<String> describeRun(String[] args) {
        TreeMap<String, String> properties = new TreeMap<>();
        for (String key : System.getProperties().stringPropertyNames()) {
            if (key.startsWith("ondaro.")) {
                properties.put(key, System.getProperty(key));
            }
        }
        properties.put("java.home", System.getProperty("java.home"));
        properties.put("java.class.path", System.getProperty("java.class.path"));
        List<String> lines = new ArrayList<>();
        properties.forEach((key, value) -> lines.add(key + "=" + oneLine(value)));
        for (int i = 0; i < args.length; i++) {
            lines.add("arg[" + i + "]=" + oneLine(args[i]));
        }
        return lines;
    }

    private static String oneLine(String value) {
        return value.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r");
    }

    /** Loaded only when java.desktop is there. */
    private static final class RunWindow {
        static void show(List<String> lines, long millis) throws Exception {
            if (java.awt.GraphicsEnvironment.isHeadless()) {
                return;
            }
            javax.swing.JFrame[] frame = new javax.swing.JFrame[1];
            try {
                javax.swing.SwingUtilities.invokeAndWait(() -> {
                    javax.swing.JTextArea text = new javax.swing.JTextArea(String.join("\n", lines));
                    text.setEditable(false);
                    frame[0] = new javax.swing.JFrame("Ondaro demo client");
                    frame[0].setDefaultCloseOperation(javax.swing.WindowConstants.DISPOSE_ON_CLOSE);
                    frame[0].add(new javax.swing.JScrollPane(text));
                    frame[0].setSize(640, 320);
                    frame[0].setLocationRelativeTo(null);
                    frame[0].setVisible(true);
                });
            } catch (java.lang.reflect.InvocationTargetException noDisplay) {
                return;  // a display was named but cannot be used; the run is recorded already
            }
            long end = System.currentTimeMillis() + millis;
            while (frame[0].isDisplayable() && System.currentTimeMillis() < end) {
                Thread.sleep(100);
            }
        }
    }
}
